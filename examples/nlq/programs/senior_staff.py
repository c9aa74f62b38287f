result = where(Employee.senior == True).select(Employee.name, Employee.age).to_dict()
