result = where(Employee.department.name == "Sales").select(Employee.name).to_dict()
