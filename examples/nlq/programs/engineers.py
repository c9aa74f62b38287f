result = where(Employee.title == "engineer").select(Employee.name).to_dict()
